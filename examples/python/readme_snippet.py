# Fits y = 3x - 1 with one linear layer and plain gradient descent.
from quorl import quorlpy as q
from quorl.quorlpy import nn

x = (q.arange(-32, 32, 1, dtype=q.Float32) / 32).reshape([64, 1])
y = x * 3 - 1

model = nn.Linear(1, 1)
optimizer = nn.SGD(model.parameters(), lr=0.5)
for step in range(100):
    optimizer.zero_grad()
    loss = q.loss.MSE(model(q.Variable(x, False)), q.Variable(y, False))
    loss.backward()
    optimizer.step()

state = model.state_dict()
weight, bias = state["Linear_weight"].item(), state["Linear_bias"].item()
print(f"weight {weight:.3f}, bias {bias:.3f}")
assert abs(weight - 3) < 1e-3 and abs(bias + 1) < 1e-3
